# Render records and their neighbours: the record model, its JSON forms and
# its stored forms.
target_link_libraries(qiro_core_base PUBLIC qiro_json)

qiro_test(NAME core_json_test SOURCES tests/render_json_test.cc tests/web_json_test.cc tests/neighbours_test.cc
          tests/web_records_test.cc tests/web_users_test.cc tests/web_farms_test.cc
          tests/web_cloud_gpus_test.cc
          LIBS qiro_core
          LABELS json)
qiro_test(NAME core_stored_test SOURCES tests/stored_test.cc LIBS qiro_core LABELS records)
# The fuzz targets link only the records, so that the fuzz build compiles no
# network, hub or model code.
qiro_fuzzer(NAME fuzz_stored_records SOURCES tests/fuzz_stored_records.cc LIBS qiro_records LABELS records
            CORPUS tests/corpus/stored_records SECONDS 20)
qiro_fuzzer(NAME fuzz_render_json SOURCES tests/fuzz_render_json.cc LIBS qiro_records LABELS json
            CORPUS tests/corpus/render_json SECONDS 20)
target_link_libraries(qiro_records PUBLIC vask PRIVATE qiro_os)

# The queue tests reopen the databases in a separate process: a small probe
# program that reads everything back and creates one render.
qiro_test(NAME core_queue_db_test SOURCES tests/queue_db_test.cc LIBS qiro_core qiro_os LABELS records)
if(TARGET core_queue_db_test)
  add_executable(records_probe tests/records_probe.cc)
  target_link_libraries(records_probe PRIVATE qiro_core)
  target_compile_definitions(core_queue_db_test PRIVATE RECORDS_PROBE="$<TARGET_FILE:records_probe>")
  add_dependencies(core_queue_db_test records_probe)
endif()
