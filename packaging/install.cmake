# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package on Linux, a zip on Windows.

set(CPACK_PACKAGE_NAME larkspan)
set(CPACK_PACKAGE_VENDOR "The Larkspan authors")
set(CPACK_PACKAGE_CONTACT "Larkspan maintainers <maintainers@larkspan.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite PHP short open tags into full ones")
set(CPACK_PACKAGE_DESCRIPTION "Larkspan walks a PHP source tree and rewrites the short open tags that
PHP accepts only with short_open_tag on (<? and <?=) into full ones, so
that a legacy site can move to a PHP set-up without them. It keeps a
backup of every file it changes, can find tags by PHP's own rules, keeps
legacy encodings on request, and can check a tree without changing it.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

if(WIN32)
  # The program, and README and licence as text files with CR LF line ends.
  install(TARGETS larkspan RUNTIME DESTINATION .)
  foreach(name README.md LICENSE)
    file(READ ${PROJECT_SOURCE_DIR}/${name} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    get_filename_component(base ${name} NAME_WE)
    file(WRITE ${CMAKE_BINARY_DIR}/package/${base}.txt "${text}")
    install(FILES ${CMAKE_BINARY_DIR}/package/${base}.txt DESTINATION .)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                                                                ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME larkspan-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  include(GNUInstallDirs)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/larkspan.1.in ${CMAKE_BINARY_DIR}/larkspan.1 @ONLY)
  install(TARGETS larkspan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspan.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME larkspan)

  # Debian wants the manual page and the documentation compressed, the
  # licence as "copyright" and a changelog; elsewhere they stay plain.
  option(LARKSPAN_DEBIAN_LAYOUT "Install the documentation as a Debian package lays it out" OFF)
  if(LARKSPAN_DEBIAN_LAYOUT)
    set(compressed)
    foreach(pair "${CMAKE_BINARY_DIR}/larkspan.1|larkspan.1.gz" "${PROJECT_SOURCE_DIR}/README.md|README.md.gz"
                 "${PROJECT_SOURCE_DIR}/packaging/changelog|changelog.gz")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 from)
      list(GET pair 1 to)
      add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/${to}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
                         COMMAND ${CMAKE_COMMAND} -DFROM=${from} -DTO=${CMAKE_BINARY_DIR}/package/${to}
                                 -P ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
                         DEPENDS ${from} ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake)
      list(APPEND compressed ${CMAKE_BINARY_DIR}/package/${to})
    endforeach()
    add_custom_target(debian-documentation ALL DEPENDS ${compressed})
    install(FILES ${CMAKE_BINARY_DIR}/package/larkspan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_BINARY_DIR}/package/README.md.gz ${CMAKE_BINARY_DIR}/package/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  else()
    install(FILES ${CMAKE_BINARY_DIR}/larkspan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies as dpkg-shlibdeps finds them in the program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What loads the completion in an interactive shell.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
endif()

include(CPack)
