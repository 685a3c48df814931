"""The kernel module built to see a 3.14.0 interpreter (version check tests)."""
