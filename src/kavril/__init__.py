"""Patterns for what network devices and terminal clients print while a user logs in."""
