// A desktop's notification service for the tests: owns org.freedesktop.Notifications on the bus
// whose address it is given, prints "ready" once it does, then one line per notification:
// application name, summary, body (newlines in them as "\n") and the effective capabilities of
// the process that sent it, separated by tabs.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

class Notifications : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public slots:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    const auto flat = [](QString s) { return s.replace('\n', "\\n").toStdString(); };
    QString caps = "?";
    const uint pid = connection().interface()->servicePid(message().service());
    QFile status(QString("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
      for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("CapEff:")) caps = QString::fromLatin1(line.mid(7).trimmed());
    std::printf("%s\t%s\t%s\t%s\n", flat(app).c_str(), flat(summary).c_str(), flat(body).c_str(),
                caps.toStdString().c_str());
    std::fflush(stdout);
    return ++id_;
  }

 private:
  uint id_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "fake");
  Notifications service;
  if (!bus.isConnected() || !bus.registerObject("/org/freedesktop/Notifications", &service,
                                                QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "fake_notifications: %s\n", bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "fake_notifications.moc"
