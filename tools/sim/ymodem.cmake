# The simulator's YMODEM receiver (the boot loader side of an upgrade). tools/CMakeLists.txt
# defines it; the guard makes a later include (the upgrade tests) a no-op.
include_guard(GLOBAL)

add_library(kestrane_sim_ymodem STATIC
    ${CMAKE_CURRENT_LIST_DIR}/bootloader.h
    ${CMAKE_CURRENT_LIST_DIR}/ymodem_receiver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ymodem_receiver.h
)
target_include_directories(kestrane_sim_ymodem PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrane_sim_ymodem PUBLIC kestrane_ymodem)
set_target_properties(kestrane_sim_ymodem PROPERTIES AUTOMOC OFF)
