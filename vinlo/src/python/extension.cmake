# The format library's Python module, vinlo.vinlo_native (one source file per
# concern: loading and errors, arguments, read functions, write functions, the
# writer class).
file(GLOB VINLO_NATIVE_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vinlo/src/python/*.cc)
vinlo_python_extension(vinlo_native vinlo ${VINLO_NATIVE_SRC})
