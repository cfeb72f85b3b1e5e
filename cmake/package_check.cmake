# Read by cpack before it builds anything: the DEB packages need dpkg-deb and dpkg-shlibdeps
# (dpkg-dev), file and readelf.
foreach(_tool dpkg-deb dpkg-shlibdeps file readelf)
  find_program(_found_${_tool} ${_tool})
  if(NOT _found_${_tool})
    message(FATAL_ERROR "cannot build the Debian packages: ${_tool} is missing (Debian packages dpkg-dev, file, "
                        "binutils; scripts/deps.sh installs them). No package was written.")
  endif()
endforeach()
