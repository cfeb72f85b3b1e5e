# Debian packages of the products (CPack's DEB generator; `make package` or `ninja package`):
#   corvane-board     the board daemon and its default cae.ini (component board)
#   libmicbridge1     the host library (component micbridge)
#   libmicbridge-dev  its link name, headers, micbridge.pc and CMake package (component micbridge_dev)
#   libxelu1          the cloud voice SDK (component xelu; not in cross builds, which leave the SDK out)
#   libxelu-dev       its link name, headers, xelu.pc and CMake package (component xelu_dev)
# Dependencies on Debian's runtime packages come from dpkg-shlibdeps. Stand-ins and tools are
# never installed, so never packaged.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL board micbridge micbridge_dev)
if(TARGET xelu)
  list(APPEND CPACK_COMPONENTS_ALL xelu xelu_dev)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# This machine's architecture; a cross build names the target's (the board: armhf, the host: arm64).
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME corvane-board)
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_BOARD_DESCRIPTION "far-field voice front end: board daemon
corvane_main captures the six-microphone array and the loudspeaker references,
runs the array engine (echo cancellation, dereverberation, beams, noise
suppression, direction of arrival) and serves the denoised audio and its
commands to a host over USB. Its default files are in /usr/share/corvane:
the engine configuration cae.ini, the neural suppression model it names
(aes_default.bin) and the wake-word resources (mlp.bin, filler.txt,
keyword.irf, gram.bin, ivw_g.cfg). corvane_start copies those missing from
the system folder (CORVANE_SYSTEM_DIR, /tmp/system/ by default; files already
there are kept) and runs the daemon in it; corvane.service runs it under
systemd.")

# The library's package carries a shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_MICBRIDGE_PACKAGE_NAME libmicbridge${MICBRIDGE_SOVERSION})
set(CPACK_DEBIAN_MICBRIDGE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_MICBRIDGE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_MICBRIDGE_DESCRIPTION "host library of the microphone-array board
libmicbridge finds the far-field voice board on USB, carries its framed
protocol and drives it through a function API: streaming, beams, LEDs, wake
word, version.")

set(CPACK_DEBIAN_MICBRIDGE_DEV_PACKAGE_NAME libmicbridge-dev)
set(CPACK_DEBIAN_MICBRIDGE_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_MICBRIDGE_DEV_PACKAGE_DEPENDS "libmicbridge${MICBRIDGE_SOVERSION} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_MICBRIDGE_DEV_DESCRIPTION "host library of the microphone-array board: development files
Headers (micbridge.h and the protocol headers it includes), the link name,
the pkg-config file micbridge.pc and the CMake package micbridge (imported
target micbridge::micbridge).")

set(CPACK_DEBIAN_XELU_PACKAGE_NAME libxelu${XELU_SOVERSION})
set(CPACK_DEBIAN_XELU_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_XELU_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_XELU_DESCRIPTION "cloud voice-interaction SDK
libxelu connects an application to the voice service: an agent that takes
audio and messages, wakes, streams speech to the service over TLS and hands
back its results and synthesis.")

set(CPACK_DEBIAN_XELU_DEV_PACKAGE_NAME libxelu-dev)
set(CPACK_DEBIAN_XELU_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_XELU_DEV_PACKAGE_DEPENDS "libxelu${XELU_SOVERSION} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_XELU_DEV_DESCRIPTION "cloud voice-interaction SDK: development files
Headers (in include/xelu), the link name, the pkg-config file xelu.pc and
the CMake package xelu (imported target xelu::xelu).")

# Checked when cpack runs: without dpkg-dev's tools no package is started.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_check.cmake)
include(CPack)
