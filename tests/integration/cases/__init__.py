"""The integration cases, one file for each subject; run_tests.py names the files it loads."""
