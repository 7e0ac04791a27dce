# Container image of the server: a build stage that makes the Debian
# package, and a slim runtime stage that installs it with only the runtime
# libraries (packaging/runtime-packages.txt, the list CI checks against the
# package's own dependencies).
#
#   docker build -t dozivo .
#   docker run -d --name dozivo -p 8080:8080 -p 8554:8554 -p 554:554 -p 16687:16687 \
#     -v dozivo-data:/var/lib/dozivo dozivo
#
# The settings are /etc/dozivo/Dozivo.ini (bind-mount your own); the image's
# copy opens the console on every address of the container and logs to
# stderr (docker logs). Set DefaultPassword before publishing the console.

FROM debian:12 AS build
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src
COPY packaging/runtime-packages.txt packaging/runtime-packages.txt
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN bash scripts/install-deps.sh package && rm -rf /var/lib/apt/lists/*
COPY . .
RUN rm -rf build && make deb | tail -n1 >/tmp/deb-path && cp "$(cat /tmp/deb-path)" /tmp/dozivo.deb

FROM debian:12-slim AS runtime
ENV DEBIAN_FRONTEND=noninteractive
COPY packaging/runtime-packages.txt /tmp/runtime-packages.txt
COPY --from=build /tmp/dozivo.deb /tmp/dozivo.deb
RUN apt-get update -qq \
 && grep -v '^#' /tmp/runtime-packages.txt | awk 'NF {print $1}' | xargs apt-get install -y -qq --no-install-recommends curl \
 && dpkg -i /tmp/dozivo.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/dozivo.deb /tmp/runtime-packages.txt \
 && sed -i -e 's/^;ConsoleBind=.*/ConsoleBind=0.0.0.0/' -e 's/^;LogToStderr=.*/LogToStderr=1/' /etc/dozivo/Dozivo.ini
VOLUME /var/lib/dozivo
# console and /metrics, RTSP live, RTSP replay, client service, linkage
EXPOSE 8080/tcp 8554/tcp 554/tcp 16687/tcp 6000/tcp
USER dozivo
WORKDIR /var/lib/dozivo
HEALTHCHECK --interval=30s --timeout=5s --start-period=30s --retries=3 \
  CMD curl -fsS -o /dev/null http://127.0.0.1:8080/metrics || exit 1
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/dozivo", "--dir", "/var/lib/dozivo", "--config", "/etc/dozivo/Dozivo.ini"]
