# The content room's OpenCV: the core, imgproc and objdetect modules and the
# Haar cascades of opencv-data, looked for one by one (Debian's module -dev
# packages carry no CMake package or pkg-config file; libopencv-dev would
# bring every module). AUTO builds the room where all are found; without
# them spindrel_content answers that it was not built, and the tests that
# need it skip. The probe-only build never comes here.
set(_content_found FALSE)
if(NOT SPINDREL_CONTENT STREQUAL "OFF")
  find_path(SPINDREL_OPENCV_INCLUDE opencv2/objdetect.hpp PATH_SUFFIXES opencv4)
  find_library(SPINDREL_OPENCV_CORE opencv_core)
  find_library(SPINDREL_OPENCV_IMGPROC opencv_imgproc)
  find_library(SPINDREL_OPENCV_OBJDETECT opencv_objdetect)
  find_file(SPINDREL_FACE_CASCADE haarcascade_frontalface_default.xml
    PATH_SUFFIXES opencv4/haarcascades opencv/haarcascades PATHS /usr/share /usr/local/share)
  find_file(SPINDREL_EYE_CASCADE haarcascade_eye.xml
    PATH_SUFFIXES opencv4/haarcascades opencv/haarcascades PATHS /usr/share /usr/local/share)
  if(SPINDREL_OPENCV_INCLUDE AND SPINDREL_OPENCV_CORE AND SPINDREL_OPENCV_IMGPROC
     AND SPINDREL_OPENCV_OBJDETECT AND SPINDREL_FACE_CASCADE AND SPINDREL_EYE_CASCADE)
    set(_content_found TRUE)
  elseif(SPINDREL_CONTENT STREQUAL "ON")
    message(FATAL_ERROR "SPINDREL_CONTENT=ON needs OpenCV's core, imgproc and objdetect "
      "(libopencv-objdetect-dev, libopencv-imgproc-dev) and the Haar cascades (opencv-data)")
  endif()
endif()
set(SPINDREL_CONTENT_BUILT ${_content_found} CACHE INTERNAL "The content room has OpenCV")
if(_content_found)
  message(STATUS "content turn: OpenCV found, cascades in ${SPINDREL_FACE_CASCADE}")
  target_include_directories(spindrel SYSTEM PRIVATE ${SPINDREL_OPENCV_INCLUDE})
  target_compile_definitions(spindrel PRIVATE SPINDREL_CONTENT)
  target_link_libraries(spindrel PRIVATE ${SPINDREL_OPENCV_OBJDETECT} ${SPINDREL_OPENCV_IMGPROC}
    ${SPINDREL_OPENCV_CORE})
  target_link_options(spindrel PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/content.map)
  set_property(TARGET spindrel APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/content.map)
  # OpenCV reports a failure by throwing, which the room catches.
  set_source_files_properties(src/engine/content.cpp PROPERTIES
    COMPILE_OPTIONS "-fexceptions;-frtti")
  set_property(SOURCE src/engine/content.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    SPINDREL_FACE_CASCADE="${SPINDREL_FACE_CASCADE}" SPINDREL_EYE_CASCADE="${SPINDREL_EYE_CASCADE}")
else()
  message(STATUS "content turn: not built (SPINDREL_CONTENT=${SPINDREL_CONTENT}: off, or OpenCV not found)")
endif()
