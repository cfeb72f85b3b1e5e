# Runs at install time before any file is copied: every folder the products go to must be
# writable (or creatable), so a refused install stops here with one message instead of leaving
# some files copied and others not.
set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(_dir "${_dest}" "${_dest}/bin" "${_dest}/lib" "${_dest}/include" "${_dest}/share")
  # The nearest folder that exists is the one a new folder would be made in (test -e, as
  # if(EXISTS) also says no for a folder the user may see but not enter).
  execute_process(COMMAND test -e "${_dir}" RESULT_VARIABLE _missing)
  while(_missing AND NOT _dir STREQUAL "/")
    get_filename_component(_dir "${_dir}" DIRECTORY)
    execute_process(COMMAND test -e "${_dir}" RESULT_VARIABLE _missing)
  endwhile()
  execute_process(COMMAND test -d "${_dir}" -a -w "${_dir}" -a -x "${_dir}" RESULT_VARIABLE _not_writable)
  if(_not_writable)
    message(FATAL_ERROR "cannot install into ${_dest}: ${_dir} is not a writable folder. "
                        "Nothing was installed; choose another prefix (cmake --install BUILD --prefix DIR) "
                        "or DESTDIR, or install as a user who may write there.")
  endif()
endforeach()
