// A JSSE test server: serves the key entry of a PKCS#12 store on
// 127.0.0.1:port with one protocol version, until it is killed.
// Usage: java JsseServer port store.p12 password TLSv1.2|TLSv1.3
import java.io.FileInputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.security.KeyStore;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;

public class JsseServer {
    public static void main(String[] args) throws Exception {
        char[] password = args[2].toCharArray();
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (FileInputStream in = new FileInputStream(args[1])) {
            store.load(in, password);
        }
        KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
        kmf.init(store, password);
        SSLContext ctx = SSLContext.getInstance("TLS");
        ctx.init(kmf.getKeyManagers(), null, null);
        SSLServerSocket listener = (SSLServerSocket) ctx.getServerSocketFactory()
                .createServerSocket(Integer.parseInt(args[0]), 50, InetAddress.getByName("127.0.0.1"));
        listener.setEnabledProtocols(new String[] {args[3]});
        for (;;) {
            Socket s = listener.accept();
            Thread t = new Thread(() -> serve((SSLSocket) s));
            t.setDaemon(true);
            t.start();
        }
    }

    // Completes the handshake, then waits for the client to close.
    static void serve(SSLSocket s) {
        try (s) {
            s.setSoTimeout(5000);
            s.startHandshake();
            while (s.getInputStream().read() >= 0) {
            }
        } catch (Exception e) {
            // A client that leaves early is no concern of the server's.
        }
    }
}
