# The process logger: records, handlers, the text line format and the ring.
zorv_platform_part(log
  SOURCES log.cpp
  DEPS zorv_platform_core)
