"""The zarnith research and back-testing framework."""
