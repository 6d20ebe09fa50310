# Wire protocol, module utilities and event-loop wrappers.
if(TARGET kiteport_core)
  zv_test(kiteport_wire_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/wire_test.cc
    LABELS unit LIBS kiteport_core ZLIB::ZLIB)
  zv_test(kiteport_util_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/util_test.cc
    LABELS unit LIBS kiteport_core)
  zv_test(kiteport_uvwrap_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/uvwrap_test.cc
    LABELS net LIBS kiteport_core)
  zv_fuzz(kiteport_packet SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/packet_fuzz.cc LIBS kiteport_core)
endif()
