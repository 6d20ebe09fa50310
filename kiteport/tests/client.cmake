# Download side: segment receiver, download task, download client.
zv_test(kiteport_client_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp_buffer_receiver_test.cc
  LABELS unit
  LIBS kiteport_core)
zv_test(kiteport_download_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/udp_client_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/download_task_test.cc
  LABELS net
  LIBS kiteport_core)
zv_fuzz(kiteport_receiver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/receiver_fuzz.cc LIBS kiteport_core)
