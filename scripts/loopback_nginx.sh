# Sourced by scripts that need a real web server: nginx as one foreground process on a
# free port of 127.0.0.1, configured in a directory of the caller's, stopped by its pid.
#
# start_nginx DIR ROOT [CERTIFICATE KEY]: serves ROOT over http, or over https with the
# certificate, keeping its configuration, logs and temporary files in DIR. A few random
# ports are tried, each until it answers or nginx has ended. Sets nginx_pid and
# nginx_port; answers 1 when no port worked.
# stop_nginx: stops it, when one runs.
# make_test_ca DIR: a test CA (DIR/ca.pem) and a certificate for localhost that it signs
# (DIR/leaf.pem, DIR/leaf.key), for an https server that clients trust through the CA.
nginx_pid=
nginx_port=

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}

start_nginx() {
  local dir=$1 root=$2 certificate=${3:-} key=${4:-} attempt tries listen
  mkdir -p "$dir/temp"
  for attempt in 1 2 3 4 5; do
    nginx_port=$((20000 + RANDOM % 30000))
    listen="listen 127.0.0.1:$nginx_port;"
    [ -z "$certificate" ] || listen="listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $certificate;
    ssl_certificate_key $key;"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    $listen
    root $root;
  }
}
EOF
    nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    for tries in $(seq 50); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    stop_nginx
  done
  return 1
}

make_test_ca() {
  local dir=$1
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2)
  mkdir -p "$dir"
  openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=vxqkrt-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -new "${key[@]}" -keyout "$dir/leaf.key" -out "$dir/leaf.csr" -subj /CN=localhost \
    2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/leaf.pem" -days 2 -extfile "$dir/leaf.ext" 2>/dev/null
}
