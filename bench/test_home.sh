# Sourced by the command-line benchmarks: a temporary data folder ($work, $VELMOD_HOME)
# with the test configuration on two free loopback ports ($phone_port, $web_port).
work=$(mktemp -d)
export VELMOD_HOME="$work/home"
read -r phone_port web_port < <(/usr/bin/python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in ss))')
mkdir -p "$VELMOD_HOME"
cat > "$VELMOD_HOME/config" <<CONF
port=$phone_port
web_port=$web_port
bind=127.0.0.1
advertise=127.0.0.1
mdns=off
update_check=off
CONF
