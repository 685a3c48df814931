"""Test-only helpers for the korvane test suite."""
