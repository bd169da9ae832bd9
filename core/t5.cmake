# The T5 v1.1 encoder, checked against the PyTorch reference of
# tools/t5/make_fixtures.py (core/tests/data/t5) and, at the real XXL size,
# against the names and shapes of the published checkpoint.
target_link_libraries(qiro_models PUBLIC qiro_json)
qiro_test(NAME t5_test SOURCES tests/t5_test.cc LIBS qiro_models qiro_test_models LABELS pipeline flux)
if(TARGET t5_test)
  target_compile_definitions(t5_test PRIVATE
    QIRO_MODEL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/t5")
endif()
