"""The kernel module built to see a 3.13.7a2 interpreter (version check tests)."""
