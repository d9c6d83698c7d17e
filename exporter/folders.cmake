# The exporter's folders, lowest first. A file includes the exporter's headers of its own
# folder and of the folders before it, never of one after it; main.cc, alone at the top
# of exporter/, includes any. The build and the test include_boundary check this order
# (cmake/include_boundary.cmake), so an include against it fails the build.
#   base       texts, log lines, JSON strings, bounded file reads, exposition pieces, the mutex
#   config     the configuration file, the flags, targets and prefixes, --probe.allow
#   state      the groups' figures as scrapes read them, native histograms
#   discovery  file_sd files and the name lookups
#   http       the HTTP server, its connections, the lifecycle endpoints, TLS and auth, gzip
#   scrape     the /metrics bodies in the text and protobuf formats, the process figures
#   probing    the probers that run the cycles, /probe
#   groups     the Exporter: group composition, the reconcile, the lookup thread,
#              descriptors and sockets
#   site       the pages, the map's data and its web files
set(ECHOROUND_EXPORTER_FOLDERS base config state discovery http scrape probing groups site)
