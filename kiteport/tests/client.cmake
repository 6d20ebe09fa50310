# Download side: segment receiver, download task, download client.
zv_test(kiteport_client_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp_buffer_receiver_test.cc
  LABELS unit
  LIBS kiteport_core)
