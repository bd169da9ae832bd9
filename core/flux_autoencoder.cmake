# The 16-channel autoencoder of the flow-matching pipelines, checked at the
# real size on a recording builder and against the PyTorch reference of
# tools/flux/make_fixtures.py in tests/data/flux.
qiro_test(NAME flux_autoencoder_test SOURCES tests/flux_autoencoder_test.cc LIBS qiro_models LABELS pipeline flux)
if(TARGET flux_autoencoder_test)
  target_compile_definitions(flux_autoencoder_test PRIVATE
    QIRO_FLUX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/flux")
endif()
