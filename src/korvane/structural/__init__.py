"""Structural similarity metrics."""
