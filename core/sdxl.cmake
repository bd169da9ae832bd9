# The Stable Diffusion XL models (CLIP text encoders, UNet, VAE and their
# blocks), checked against PyTorch references written by
# tools/sdxl/make_fixtures.py into tests/data/sdxl. They link the networks'
# library alone, which shows that it stands without the databases.
foreach(t sdxl_blocks_test sdxl_models_test sdxl_manifest_test)
  qiro_test(NAME ${t} SOURCES tests/${t}.cc LIBS qiro_models qiro_test_models LABELS pipeline)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      QIRO_SDXL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/sdxl")
  endif()
endforeach()
