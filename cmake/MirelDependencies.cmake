# Everything the tree links against, found once here.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick)

# Native wheels live in the project's virtual environment (scripts/setup).
set(MIREL_VENV "${CMAKE_SOURCE_DIR}/.venv" CACHE PATH "Python environment holding the MLX and sherpa-onnx wheels")
set(MIREL_PYTHON "${MIREL_VENV}/bin/python")
if(NOT EXISTS "${MIREL_PYTHON}")
  message(FATAL_ERROR "${MIREL_PYTHON} is missing: run scripts/setup first")
endif()

execute_process(COMMAND "${MIREL_PYTHON}" -m mlx --cmake-dir
  OUTPUT_VARIABLE _mlx_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _mlx_rc)
if(NOT _mlx_rc EQUAL 0)
  message(FATAL_ERROR "The mlx wheel is not installed in ${MIREL_VENV}")
endif()
set(MLX_ROOT "${_mlx_dir}")
find_package(MLX CONFIG REQUIRED)

execute_process(COMMAND "${MIREL_PYTHON}" -c "import sherpa_onnx; print(list(sherpa_onnx.__path__)[0])"
  OUTPUT_VARIABLE _sherpa_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _sherpa_rc)
if(NOT _sherpa_rc EQUAL 0)
  message(FATAL_ERROR "The sherpa-onnx-core wheel is not installed in ${MIREL_VENV}")
endif()
execute_process(COMMAND "${MIREL_PYTHON}" -c "import importlib.metadata as m; print(m.version('sherpa-onnx-core'))"
  OUTPUT_VARIABLE MIREL_SHERPA_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
# Imported with full paths so the build RPATH finds them.
add_library(mirel_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(mirel_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_sherpa_dir}/lib/libonnxruntime.so")
add_library(mirel_sherpa SHARED IMPORTED GLOBAL)
set_target_properties(mirel_sherpa PROPERTIES
  IMPORTED_LOCATION "${_sherpa_dir}/lib/libsherpa-onnx-c-api.so"
  INTERFACE_INCLUDE_DIRECTORIES "${_sherpa_dir}/include"
  INTERFACE_LINK_LIBRARIES mirel_onnxruntime)
add_library(Mirel::SherpaOnnx ALIAS mirel_sherpa)

# The pins in scripts/requirements.txt, for checks that the linked native
# libraries are the versions the project asked for (not whatever is installed).
set(MIREL_REQUIREMENTS "${CMAKE_SOURCE_DIR}/scripts/requirements.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MIREL_REQUIREMENTS}")
function(mirel_read_pin package out_var)
  file(STRINGS "${MIREL_REQUIREMENTS}" _pin_lines REGEX "^[ \t]*${package}(\\[[^]]*\\])?[ \t]*==")
  list(LENGTH _pin_lines _pin_count)
  if(NOT _pin_count EQUAL 1)
    message(FATAL_ERROR "scripts/requirements.txt must pin ${package} exactly once (found ${_pin_count})")
  endif()
  string(REGEX REPLACE "^.*==[ \t]*([^ \t#;]+).*$" "\\1" _pin "${_pin_lines}")
  set(${out_var} "${_pin}" PARENT_SCOPE)
endfunction()
mirel_read_pin(sherpa-onnx-core MIREL_SHERPA_PIN)
mirel_read_pin(mlx MIREL_MLX_PIN)
if(NOT MIREL_SHERPA_VERSION STREQUAL MIREL_SHERPA_PIN)
  message(WARNING "sherpa-onnx-core ${MIREL_SHERPA_VERSION} is installed but ${MIREL_SHERPA_PIN} is pinned: run scripts/setup")
endif()

# Qt parts used by tests and the desktop layer beyond the core set above.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
