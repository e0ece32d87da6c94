"""Pure-Python helpers around the native core."""
