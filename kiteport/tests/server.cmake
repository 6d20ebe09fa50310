# Block sender, serving session and file server.
if(TARGET kiteport_core)
  zv_test(kiteport_block_sender_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/block_sender_test.cc
    LABELS unit LIBS kiteport_core)
endif()
if(TARGET kiteport_core)
  zv_test(kiteport_file_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/file_server_test.cc
    LABELS net TSAN NETNS LIBS kiteport_core)
endif()
# The file server and the download client against an independent peer on the wire.
if(TARGET kiteport_core)
  zv_test(kiteport_hostile_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/hostile_peer_test.cc
    LABELS net NETNS TSAN LIBS kiteport_core OpenSSL::Crypto ZLIB::ZLIB)
endif()
# The serving session with a fake owner in the server's place.
if(TARGET kiteport_core)
  zv_test(kiteport_session_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/client_session_test.cc
    LABELS net LIBS kiteport_core OpenSSL::Crypto ZLIB::ZLIB)
endif()
