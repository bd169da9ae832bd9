# Render records and their neighbours: the record model and its JSON forms.
target_link_libraries(qiro_core PUBLIC qiro_json)

qiro_test(NAME core_json_test SOURCES tests/render_json_test.cc LIBS qiro_core LABELS json)
