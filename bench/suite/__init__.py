"""The benchmark suite: generated data, peers behind one interface, workloads, reports."""
