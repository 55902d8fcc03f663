module quorvel.bench/reference

go 1.19
