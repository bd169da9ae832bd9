# The Flux transformer, checked against the PyTorch reference written by
# tools/flux/make_transformer_fixtures.py into tests/data/flux, and its weight layout at
# the real configuration. They link the networks' library alone.
foreach(t flux_model_test flux_manifest_test flux_files_test)
  qiro_test(NAME ${t} SOURCES tests/${t}.cc LIBS qiro_models qiro_test_models LABELS pipeline flux)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE QIRO_MODEL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/flux")
  endif()
endforeach()

# The sampling loop joins the render-run module: it links the runs' library.
qiro_test(NAME flux_sampling_test SOURCES tests/flux_sampling_test.cc LIBS qiro_core qiro_test_models LABELS pipeline flux)
if(TARGET flux_sampling_test)
  target_compile_definitions(flux_sampling_test PRIVATE QIRO_MODEL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/flux")
endif()
