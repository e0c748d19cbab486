#!/bin/sh
# The system's main job, inside the sandbox: both daemons serving a simulated
# host. The host peer lays the virtio port, waits for the guest's start,
# plays a short host session and answers the guest's own requests; at the end
# the bridge is stopped, which the host sees as "Guest stop".
# usage (inside the sandbox): tools/demo.sh BUILD_DIR
set -eu

# Bare, this would write over the machine's own /sbin/runlevel and
# /etc.defaults. Only a process the sandbox started shares the PID namespace
# it names in its own /run (the test programs' guard makes the same test).
ns=$(readlink /proc/self/ns/pid) || ns=
if [ -z "$ns" ] || [ "$(cat /run/testbed/pid_namespace 2>/dev/null)" != "$ns" ]; then
  echo "demo.sh: runs only inside the sandbox, never on the machine itself:" \
       "${1:-build/dev}/testing/sandbox -- $0 ${1:-build/dev}" >&2
  exit 1
fi

B=$1

mkdir -p /etc.defaults /run/zarnplatform
printf 'majorversion="2"\nminorversion="4"\nbuildnumber="1234"\nsmallfixnumber="3"\n' > /etc.defaults/VERSION
printf '{"http_port": 5000, "https_port": 5001, "force_ssl": true}' > /run/zarnplatform/zarnw3.json
printf '{"boot_step": 4}' > /run/zarnplatform/zarnsdk.json
printf '#!/bin/sh\necho N 5\n' > /sbin/runlevel && chmod 755 /sbin/runlevel

echo "== host session (every frame on the port, as the host sees it)"
"$B/testing/hostpeer" --port \
  --reply 11=5b0c1e9e-7f3a-4c2d-9a51-2f6d8e4b7c10 --reply 5=ZEMDEMO0001 \
  --await 3 \
  --send 0,1,ping --send 5 --send 2 --send 16 --send 10 --send 7 --send 5,2 \
  --serve 2500 &
host=$!
while [ ! -e /sys/class/virtio-ports/vport0p1/name ]; do sleep 0.05; done

"$B/cmdd/tessard"
while [ ! -s /var/run/tessard.pid ]; do sleep 0.05; done
"$B/bridge/morvend"
while [ ! -s /var/run/morvend.pid ]; do sleep 0.05; done

sleep 1
"$B/testing/show_identity"
sleep 1
kill -TERM "$(cat /var/run/morvend.pid)"
wait "$host"
