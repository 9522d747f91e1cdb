SUMMARY = "Start-counter service"
DESCRIPTION = "A long-running service that counts its starts in \
/userpersist/counter.json and every 2 seconds writes a status line with the \
count and the text set in /appconfig/appconfig.json."
LICENSE = "CLOSED"

# The source tree that holds this layer (docs/image-builders.md shows the
# form that fetches a release instead).
inherit externalsrc
EXTERNALSRC = "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '../../../..'))}"
EXTERNALSRC_BUILD = "${WORKDIR}/build"

# rapidjson: meta-oe (openembedded-layer); xxhash: oe-core.
DEPENDS = "rapidjson xxhash"

# The systemd or update-rc.d class enables what was installed: the unit
# where DISTRO_FEATURES holds systemd, the init script otherwise.
inherit cmake systemd update-rc.d
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DTOLVIK_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DTOLVIK_INIT_SYSTEM=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'systemd', 'sysv', d)}"
SYSTEMD_SERVICE:${PN} = "tolvik.service"
INITSCRIPT_NAME = "tolvik"
INITSCRIPT_PARAMS = "defaults"
