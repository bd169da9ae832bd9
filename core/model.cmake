# Model utilities: schedulers and samplers, latent statistics, previews,
# images as tensors, output file names and the render record inside PNG and
# MP4 files. Schedule and sampler arithmetic must reproduce bit for bit.
file(GLOB_RECURSE qiro_core_exact_sources CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/src/models/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tensor/*.cc
     ${CMAKE_CURRENT_SOURCE_DIR}/src/preview/*.cc)
set_source_files_properties(${qiro_core_exact_sources} TARGET_DIRECTORY qiro_models
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")

qiro_test(NAME schedule_test SOURCES tests/schedule_test.cc LIBS qiro_models LABELS model)

find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(qiro_models PRIVATE PNG::PNG ZLIB::ZLIB)

qiro_test(NAME output_files_test SOURCES tests/output_files_test.cc
          LIBS qiro_core PNG::PNG ZLIB::ZLIB LABELS model)
# The metadata readers are compiled into their fuzz targets alone, so that the
# fuzz build compiles none of the networks.
set(qiro_file_metadata_sources src/files/png_metadata.cc src/files/mp4_metadata.cc src/files/file_io.cc
    src/files/output_name.cc)
qiro_fuzzer(NAME fuzz_png_metadata SOURCES tests/fuzz_png_metadata.cc ${qiro_file_metadata_sources}
            LIBS qiro_core_base PNG::PNG ZLIB::ZLIB LABELS model CORPUS tests/corpus/png_metadata SECONDS 20)
qiro_fuzzer(NAME fuzz_mp4_metadata SOURCES tests/fuzz_mp4_metadata.cc ${qiro_file_metadata_sources}
            LIBS qiro_core_base PNG::PNG ZLIB::ZLIB LABELS model CORPUS tests/corpus/mp4_metadata SECONDS 20)

target_link_libraries(qiro_models PUBLIC qiro_tensor qiro_noise)
# Final images and previews are encoded by the format their extension names.
target_link_libraries(qiro_models PRIVATE qiro_image)
qiro_test(NAME scheduler_test SOURCES tests/scheduler_test.cc LIBS qiro_models LABELS model)
qiro_test(NAME latent_stats_test SOURCES tests/latent_stats_test.cc LIBS qiro_models LABELS model)
qiro_test(NAME render_metadata_test SOURCES tests/render_metadata_test.cc
          LIBS qiro_core PNG::PNG ZLIB::ZLIB LABELS model)
qiro_test(NAME image_preview_test SOURCES tests/image_preview_test.cc
          LIBS qiro_core qiro_image PNG::PNG LABELS model files)
# The sampling services the flow-matching pipelines share, checked against
# the PyTorch references of tools/flux/make_fixtures.py in tests/data/flux.
foreach(t step_noise_test flow_sampling_test)
  qiro_test(NAME ${t} SOURCES tests/${t}.cc LIBS qiro_models LABELS model pipeline flux)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE QIRO_FLUX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/flux")
  endif()
endforeach()
