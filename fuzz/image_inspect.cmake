# The item photos' seeds serve here too: the same formats, cut, crafted and sound.
varnestra_fuzz(image_inspect_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_inspect_fuzz.cc
  DEPS base_image base_context
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/item_photo)
