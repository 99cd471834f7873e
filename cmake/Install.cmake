# `cmake --install` and the Debian package: both programs under
# <prefix>/lib/velmora/ (the service in binaries/ under its shipped name),
# the application configuration and the shipped resources beside them, a <prefix>/bin/velmora link, a
# freedesktop entry and an icon under <prefix>/share/.
include(GNUInstallDirs)

set(_lib lib/velmora)
# `cmake --install` alone (the package's files are dpkg's to list and remove)
# leaves beside the programs the list of what it installed and the script
# that removes exactly that (component `removal`, which the package leaves
# out). The folders outside lib/velmora that the install has to create are
# noted before anything is installed, so that the removal takes those and
# no others.
set(_outside bin ${_lib} share/applications share/icons/hicolor/scalable/apps ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(VELMORA_CREATED_DIRS)
  foreach(_dir ${_outside})
    while(NOT _dir STREQUAL \"\")
      if(NOT IS_DIRECTORY \"\${_root}/\${_dir}\")
        list(APPEND VELMORA_CREATED_DIRS \"\${CMAKE_INSTALL_PREFIX}/\${_dir}/\")
      endif()
      get_filename_component(_dir \"\${_dir}\" DIRECTORY)
    endwhile()
  endforeach()
  # Installed again over an earlier install: its folders stay the install's.
  if(EXISTS \"\${_root}/${_lib}/installed-files\")
    file(STRINGS \"\${_root}/${_lib}/installed-files\" _earlier REGEX \"/\$\")
    list(APPEND VELMORA_CREATED_DIRS \${_earlier})
  endif()
" COMPONENT removal)
install(TARGETS velmora RUNTIME DESTINATION ${_lib})
install(PROGRAMS $<TARGET_FILE:velmora-service> DESTINATION ${_lib}/binaries
        RENAME ${VELMORA_SHIPPED_SERVICE_NAME})
# A renamed file is not a target install(--strip) strips: strip it here.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_lib}/binaries/${VELMORA_SHIPPED_SERVICE_NAME}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app-config/ DESTINATION ${_lib}/app-config)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/apps/velmora/resources/ DESTINATION ${_lib}/resources)
# The package's prerm runs this while the programs are still in place.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/apps/velmora-service/stop-services DESTINATION ${_lib})
install(FILES ${PROJECT_SOURCE_DIR}/apps/velmora/velmora.svg
        DESTINATION share/icons/hicolor/scalable/apps)
# The link and the entry name the prefix the install really goes to
# (`cmake --install --prefix` may change it after configuring).
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/bin\" \"\${_root}/share/applications\")
  file(REMOVE \"\${_root}/bin/velmora\")
  file(CREATE_LINK ../${_lib}/velmora \"\${_root}/bin/velmora\" SYMBOLIC)
  message(STATUS \"Installing: \${_root}/bin/velmora\")
  set(VELMORA_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/velmora\")
  configure_file(\"${PROJECT_SOURCE_DIR}/apps/velmora/velmora.desktop.in\"
                 \"\${_root}/share/applications/velmora.desktop\" @ONLY)
  message(STATUS \"Installing: \${_root}/share/applications/velmora.desktop\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_root}/bin/velmora\"
       \"\${_root}/share/applications/velmora.desktop\")
")

# The runtime packages of the libraries in scripts/deps that the two
# programs link (each -dev package's shared library as Debian 12 names it;
# the packaging test checks every linked library against this list).
set(VELMORA_RUNTIME_PACKAGES
  libboost-url1.81.0 libcurl4 libssl3 libpugixml1v5 libsqlite3-0 libicu72 libtag1v5-vanilla
  libavformat59 libavcodec59 libswresample4 libavutil57 libflac12 libvips42 libjpeg62-turbo
  libavahi-core7 libavahi-common3 libsmbclient libasound2 libwebkit2gtk-4.1-0
  libjavascriptcoregtk-4.1-0 libgtk-3-0 libgdk-pixbuf-2.0-0 libglib2.0-0 libsoup-3.0-0 libnotify4
  libfontconfig1 libsystemd0 libzip4 libbrotli1 libfmt9 libmimalloc2.0 libstdc++6 libgcc-s1 libc6)
list(JOIN VELMORA_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

# The package carries the version the programs report.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/core/version.hpp _version_line REGEX "kVelmoraVersion = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" VELMORA_VERSION "${_version_line}")
string(TIMESTAMP VELMORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${_doc}/changelog @ONLY)
file(REMOVE ${_doc}/changelog.gz)
execute_process(COMMAND gzip -9n ${_doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Last: the removal script and the list of every file installed before it,
# the folders below lib/velmora and the ones noted at the start. Paths are
# where the files will be used, without DESTDIR.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/apps/velmora/uninstall DESTINATION ${_lib} COMPONENT removal)
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_list \"\${_root}/${_lib}/installed-files\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_list}\")
  string(LENGTH \"\$ENV{DESTDIR}\" _cut)
  set(_own \"\${CMAKE_INSTALL_PREFIX}/${_lib}/\")
  set(_files)
  set(_dirs \${VELMORA_CREATED_DIRS})
  foreach(_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(SUBSTRING \"\${_file}\" \${_cut} -1 _file)
    list(APPEND _files \"\${_file}\")
    get_filename_component(_dir \"\${_file}\" DIRECTORY)
    string(FIND \"\${_dir}/\" \"\${_own}\" _at)
    while(_at EQUAL 0)
      list(APPEND _dirs \"\${_dir}/\")
      get_filename_component(_dir \"\${_dir}\" DIRECTORY)
      string(FIND \"\${_dir}/\" \"\${_own}\" _at)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _files)
  list(REMOVE_DUPLICATES _dirs)
  list(SORT _dirs)
  list(APPEND _files \${_dirs})
  list(JOIN _files \"\\n\" _text)
  file(WRITE \"\${_list}\" \"\${_text}\\n\")
  message(STATUS \"Installing: \${_list}\")
" COMPONENT removal)

set(CPACK_GENERATOR DEB)
# The package holds everything but the `cmake --install` removal.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora <support@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop bridge between the Velmora web player and this machine")
set(CPACK_PACKAGE_DESCRIPTION "Velmora connects the Velmora web player to this machine: it plays to
network renderers (UPnP/DLNA, OpenHome and BluOS players) and to local
sound cards, including exclusive ALSA playback, serves a local music
library from an SQLite catalog, and links the library to the cloud
through an optional remote-access tunnel.

A per-user background service keeps the library and remote access
available while the desktop program is closed.")
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libglib2.0-bin, iputils-ping")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
