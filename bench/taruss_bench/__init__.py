"""The benchmark's parts; bench/run.py is its command line."""
