# shellcheck shell=sh disable=SC2034
# Sourced by the image scripts: podman as this kind of machine needs it. Debian's podman 4.3 with
# runc (crun refuses a hybrid cgroup layout) and cgroupfs; limits given explicitly, as root here
# may not raise them (no CAP_SYS_RESOURCE). On a node of a cluster the defaults do.
PODMAN="podman --runtime runc --cgroup-manager cgroupfs"
PODMAN_LIMITS="--ulimit nofile=1024:1024 --ulimit nproc=1024:1024"
IMAGE=${QUENLO_IMAGE:-localhost/quenlo}
BASE_IMAGE=localhost/quenlo-debian:12
