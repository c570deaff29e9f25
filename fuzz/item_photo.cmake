if(TARGET items)
  varnestra_fuzz(item_photo_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/item_photo_fuzz.cc
    DEPS items
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/item_photo)
endif()
