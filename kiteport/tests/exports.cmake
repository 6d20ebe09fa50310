# The export table: in-process refusals and records, and the library's dynamic symbols.
if(TARGET kiteport_core)
  zv_test(kiteport_exports_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/exports_test.cc
    LABELS unit TSAN NETNS
    LIBS kiteport_core)
  zv_export_check(Kiteport
    KTP_Enable KTP_IsEnabled KTP_SupportVersion KTP_ServerStart KTP_ServerPort
    KTP_ServerAuthorString KTP_ServerClose KTP_ResetSendinfo KTP_SetLocalIP KTP_SetMyJID
    KTP_AddImageSendTask KTP_AddSendTask KTP_AddGroupImageSendTask KTP_AddSucceededTask
    KTP_AddPeer KTP_RemovePeer KTP_PeerValid KTP_AddFileSource KTP_AddFileSourceByUID
    KTP_AddFileSourceWithBody KTP_FileFromKTP KTP_RemoveCacheBySender KTP_RemoveCacheByID
    KTP_DownloadFile KTP_get_local_ips tkp_initialize ktp_malloc ktp_free ktp_utf8_to_unicode
    ktp_unicode_to_utf8 ktp_oen_file uv_gettime)
endif()
# The module's end while a download runs.
if(TARGET kiteport_core)
  zv_test(kiteport_module_end_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/module_end_test.cc
    LABELS e2e NETNS LIBS kiteport_core OpenSSL::Crypto ZLIB::ZLIB)
endif()
