# Every patched image goes through the independent file checker.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/checker/file_checker.cc)
