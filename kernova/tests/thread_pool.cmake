zv_test(kernova_thread_pool_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/thread_pool_test.cc
  LABELS unit TSAN
  LIBS kernova_core)
zv_test(kernova_thread_pool_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/thread_pool_stress_test.cc
  LABELS unit TSAN
  LIBS kernova_core)
zv_test(kernova_task_queue_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/task_queue_test.cc
  LABELS unit TSAN
  LIBS kernova_core)
