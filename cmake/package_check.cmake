# Read by cpack before it builds anything: the DEB packages need dpkg-deb and dpkg-shlibdeps.
foreach(_tool dpkg-deb dpkg-shlibdeps)
  find_program(_found_${_tool} ${_tool})
  if(NOT _found_${_tool})
    message(FATAL_ERROR "cannot build the Debian packages: ${_tool} is missing (Debian package dpkg-dev; "
                        "scripts/deps.sh installs it). No package was written.")
  endif()
endforeach()
