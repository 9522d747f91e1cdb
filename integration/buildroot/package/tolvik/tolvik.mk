################################################################################
#
# tolvik
#
################################################################################

TOLVIK_VERSION = 1.0.6
TOLVIK_SITE = $(BR2_EXTERNAL_TOLVIK_PATH)/../..
TOLVIK_SITE_METHOD = local
# Not the build folders that the project's presets leave in the tree.
TOLVIK_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build* --exclude=/obj-*
TOLVIK_LICENSE = PROPRIETARY
TOLVIK_LICENSE_FILES = debian/copyright
TOLVIK_REDISTRIBUTE = NO
TOLVIK_DEPENDENCIES = rapidjson xxhash
# Buildroot gives the hardening flags it is configured with.
TOLVIK_CONF_OPTS = -DBUILD_TESTING=OFF -DTOLVIK_HARDENING=OFF

ifeq ($(BR2_INIT_SYSTEMD),y)
TOLVIK_CONF_OPTS += -DTOLVIK_INIT_SYSTEM=systemd
else
TOLVIK_CONF_OPTS += -DTOLVIK_INIT_SYSTEM=sysv -DTOLVIK_INSTALL_RCS_NAME=ON
endif

$(eval $(cmake-package))
