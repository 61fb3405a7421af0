"""The driver behind scripts/bench: whole-program benchmarks of the built client between a
simulator played by dramlet-load and nginx as the local resource, everything on 127.0.0.1.

One module per concern: settings (command line and environment), build, processes and procfs
(running and sampling what the bench starts), peers (nginx and the sample resource), load (the
load tool's runs), syscalls (counting system calls), report (the figures' common forms and the
results file), and one module per mode: figures (the default run), soak, faults, inspector and
micro (the micro-benchmarks).
"""
