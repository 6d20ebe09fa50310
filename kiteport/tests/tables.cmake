# Peer and file-source tables, served tasks and the task manager.
zv_test(kiteport_tables_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer_table_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/file_send_task_test.cc
  LABELS unit
  LIBS kiteport_core)
zv_test(kiteport_tables_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tables_stress_test.cc
  LABELS unit TSAN
  LIBS kiteport_core)
