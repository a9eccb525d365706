# Run by `cmake --install` for one template (see kelp_install_template): writes
# KELP_TEMPLATE to KELP_TARGET under the install prefix, with @KELP@ and
# @LAUNCHER@ replaced by the installed paths of kelp and of its terminal
# launcher. KELP_MODE is PROGRAM for an executable, FILE otherwise.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
file(READ "${KELP_TEMPLATE}" _text)
string(REPLACE "@KELP@" "${_prefix}/${KELP_BINDIR}/kelp" _text "${_text}")
string(REPLACE "@LAUNCHER@" "${_prefix}/${KELP_LIBEXECDIR}/kelp/kelp-shell-terminal" _text "${_text}")
set(_target "$ENV{DESTDIR}${_prefix}/${KELP_TARGET}")
message(STATUS "Installing: ${_target}")
get_filename_component(_folder "${_target}" DIRECTORY)
file(MAKE_DIRECTORY "${_folder}")
file(WRITE "${_target}" "${_text}")
if(KELP_MODE STREQUAL "PROGRAM")
  file(CHMOD "${_target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  file(CHMOD "${_target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
