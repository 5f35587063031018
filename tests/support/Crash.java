import java.lang.reflect.Field;

// Writes to address 0: the JVM dies of SIGSEGV and leaves a fatal error file. Run from source.
public class Crash {
    public static void main(String[] args) throws Exception {
        Field field = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
        field.setAccessible(true);
        sun.misc.Unsafe unsafe = (sun.misc.Unsafe) field.get(null);
        System.out.println("READY");
        System.out.flush();
        unsafe.putAddress(0, 0);
    }
}
