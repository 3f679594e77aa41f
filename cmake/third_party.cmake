# whisper.cpp + ggml, CPU only, portable AVX2 build.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_AVX ON CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
# Under ThreadSanitizer (the tsan preset; QUILLMAR_SANITIZE is described in own_code.cmake) ggml's
# worker threads and whisper.cpp get the same instrumentation as our code: what orders their work
# against ours are their atomics, which an uninstrumented build hides from the race detector.
if("thread" IN_LIST QUILLMAR_SANITIZE)
  set(WHISPER_SANITIZE_THREAD ON CACHE BOOL "" FORCE)
else()
  set(WHISPER_SANITIZE_THREAD OFF CACHE BOOL "" FORCE)
endif()
add_subdirectory(${QUILLMAR_THIRD_PARTY}/whisper.cpp ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
if("thread" IN_LIST QUILLMAR_SANITIZE)
  # whisper.cpp's option reaches ggml only.
  target_compile_options(whisper PRIVATE -fsanitize=thread)
endif()

# WebRTC voice-activity detector (C sources from the webrtcvad package).
set(_vad ${QUILLMAR_THIRD_PARTY}/webrtc_vad/src)
add_library(webrtc_vad STATIC
  ${_vad}/webrtc/common_audio/vad/webrtc_vad.c
  ${_vad}/webrtc/common_audio/vad/vad_core.c
  ${_vad}/webrtc/common_audio/vad/vad_filterbank.c
  ${_vad}/webrtc/common_audio/vad/vad_gmm.c
  ${_vad}/webrtc/common_audio/vad/vad_sp.c
  ${_vad}/webrtc/common_audio/signal_processing/spl_init.c
  ${_vad}/webrtc/common_audio/signal_processing/cross_correlation.c
  ${_vad}/webrtc/common_audio/signal_processing/division_operations.c
  ${_vad}/webrtc/common_audio/signal_processing/downsample_fast.c
  ${_vad}/webrtc/common_audio/signal_processing/energy.c
  ${_vad}/webrtc/common_audio/signal_processing/get_scaling_square.c
  ${_vad}/webrtc/common_audio/signal_processing/min_max_operations.c
  ${_vad}/webrtc/common_audio/signal_processing/resample_48khz.c
  ${_vad}/webrtc/common_audio/signal_processing/resample_by_2_internal.c
  ${_vad}/webrtc/common_audio/signal_processing/resample_fractional.c
  ${_vad}/webrtc/common_audio/signal_processing/vector_scaling_operations.c
  ${_vad}/webrtc/rtc_base/checks.cc)
target_include_directories(webrtc_vad PUBLIC ${_vad})
target_compile_definitions(webrtc_vad PUBLIC WEBRTC_POSIX)
target_link_libraries(webrtc_vad PUBLIC Threads::Threads)
set_target_properties(webrtc_vad PROPERTIES C_VISIBILITY_PRESET default)
