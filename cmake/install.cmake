# What `cmake --install` puts in place: the program, its manual page and shell
# completions, the file-manager integration, the MIME type of kelp archives and
# the licence notices. scripts/package.sh builds the Debian package from this
# tree, so whatever is installed here is packaged.
include(GNUInstallDirs)

install(TARGETS kelp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELP_DOCS_DIR}/kelp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KELP_DOCS_DIR}/bash/kelp DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${KELP_DOCS_DIR}/zsh/_kelp DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${KELP_DOCS_DIR}/fish/kelp.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES share/mime/kelp.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)

# Installs the template share/TEMPLATE as DESTINATION/NAME with the paths of the
# installed kelp and launcher filled in; they are known only at install time,
# when the prefix may still change (cmake --install --prefix).
function(kelp_install_template template destination mode)
  get_filename_component(name ${template} NAME)
  install(CODE "
    set(KELP_TEMPLATE \"${PROJECT_SOURCE_DIR}/share/${template}\")
    set(KELP_TARGET \"${destination}/${name}\")
    set(KELP_MODE ${mode})
    set(KELP_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(KELP_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_template.cmake\")")
endfunction()

# The terminal launcher that every menu entry runs.
kelp_install_template(kelp-shell-terminal ${CMAKE_INSTALL_LIBEXECDIR}/kelp PROGRAM)
# Dolphin and Nemo read menu entries from the system's data folders.
file(GLOB _dolphin_menus RELATIVE ${PROJECT_SOURCE_DIR}/share ${PROJECT_SOURCE_DIR}/share/dolphin/*.desktop)
foreach(menu IN LISTS _dolphin_menus)
  kelp_install_template(${menu} ${CMAKE_INSTALL_DATADIR}/kio/servicemenus FILE)
endforeach()
file(GLOB _nemo_actions RELATIVE ${PROJECT_SOURCE_DIR}/share ${PROJECT_SOURCE_DIR}/share/nemo/*.nemo_action)
foreach(action IN LISTS _nemo_actions)
  kelp_install_template(${action} ${CMAKE_INSTALL_DATADIR}/nemo/actions FILE)
endforeach()
# Nautilus and Thunar take custom entries from each user's own folders only:
# install-shell.sh, with its templates beside it, adds them for one user.
install(PROGRAMS scripts/install-shell.sh share/kelp-shell-terminal share/file-manager-script
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kelp)
install(DIRECTORY share/dolphin share/thunar share/mime DESTINATION ${CMAKE_INSTALL_DATADIR}/kelp)

# The licence notices, and Debian's copyright file made from them.
install(FILES src/cli/notices.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cli/notices.txt)
file(READ ${PROJECT_SOURCE_DIR}/src/cli/notices.txt _notices)
# A field's continuation lines start with a blank; an empty line is a lone ".".
string(REGEX REPLACE "\n\n" "\n.\n" _notices "${_notices}")
string(REGEX REPLACE "\n\n" "\n.\n" _notices "${_notices}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" _notices "${_notices}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kelp
Comment: The kelp binary contains the third-party components named below;
 `kelp licenses` prints the same notices.
 .
 ${_notices}
Files: *
Copyright: the kelp developers
License: all-rights-reserved
 The kelp developers have not yet published kelp under a licence.
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
