# Background reception: the thread message, the listener thread, main-thread delivery and the
# waiting loop (included from CMakeLists.txt in this folder).

zot_gtest(zot_driver_thrmsg_test
  SOURCES thrmsg_test.cpp
  LIBS ZOTComDrvMQss_static)

zot_gtest(zot_driver_background_test
  SOURCES background_test.cpp
  LIBS ZOTComDrvMQss_static mqm
  TIMEOUT 300)

# Its own program: it replaces the allocation functions to make chosen allocations fail.
zot_gtest(zot_driver_background_alloc_test
  SOURCES background_alloc_test.cpp background_alloc_hook.cpp
  LIBS ZOTComDrvMQss_static mqm)

# At-least-once delivery: GetComMessage, the listener and the waiting loop.
zot_gtest(zot_driver_delivery_test
  SOURCES delivery_test.cpp
  LIBS ZOTComDrvMQss_static mqm
  TIMEOUT 300)
