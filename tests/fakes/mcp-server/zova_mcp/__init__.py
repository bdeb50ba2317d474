"""Stand-in for the agent daemon package, for tests and trying the shell."""
