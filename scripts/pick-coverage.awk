# awk -v seeds=CORPUS -v keep=N -f pick-coverage.awk CONTROL_FILE
# The control file of a libFuzzer merge over the seeds and new inputs: prints
# up to N new inputs, each chosen for the most code edges that neither the
# seeds nor the inputs chosen before reach (at least 3; the smaller of two
# that add as many).
NR == 1 { files = $1; next }
NR == 2 { next }
NR <= files + 2 { path[NR - 3] = $0; next }
$1 == "STARTED" { size[$2] = $3 }
$1 == "COV" { cov[$2] = $0 }
END {
  for (i = 0; i < files; i++) {
    n = split(cov[i], e, " ")
    if (index(path[i], seeds "/") == 1) {
      for (k = 3; k <= n; k++) reached[e[k]] = 1
    } else {
      candidate[i] = 1
    }
  }
  for (round = 0; round < keep; round++) {
    best = -1; gain = 2
    for (i = 0; i < files; i++) {
      if (!(i in candidate)) continue
      n = split(cov[i], e, " ")
      g = 0
      for (k = 3; k <= n; k++) if (!(e[k] in reached)) g++
      if (g > gain || (g == gain && best >= 0 && size[i] + 0 < size[best] + 0)) { best = i; gain = g }
    }
    if (best < 0) break
    n = split(cov[best], e, " ")
    for (k = 3; k <= n; k++) reached[e[k]] = 1
    delete candidate[best]
    print path[best]
  }
}
