# Run by cpack once it has installed the files into its staging folder and
# before it makes the packages (CPACK_PRE_BUILD_SCRIPTS): gives every folder
# there mode 0755. cpack creates the top folders (usr/, etc/...) under its own
# umask, so a package made under umask 0002 or 0077 would otherwise hold other
# modes than one made under 0022. Files get their modes from install().
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
