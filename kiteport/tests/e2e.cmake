# End to end: the download client against the module's own file server, directly and through
# the lossy relay; the exports; two host processes.
if(TARGET kiteport_core)
  zv_test(kiteport_download_e2e_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/download_e2e_test.cc
    LABELS e2e NETNS TSAN
    LIBS kiteport_core udprelay)
endif()
if(TARGET Kiteport)
  zv_test(kiteport_hosts_e2e_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/hosts_e2e_test.cc
    LABELS e2e NETNS
    LIBS zplat)
  add_dependencies(kiteport_hosts_e2e_test Zerivud Kiteport)
endif()
